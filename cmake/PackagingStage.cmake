# Run by CPack on the staged files before the package is made: drops the
# program folder's copy of the service's unit (see Packaging.cmake).
message(STATUS "Staged files: ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE ov_units "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/orvanta-firewall.service")
foreach(unit IN LISTS ov_units)
  if(unit MATCHES "/opt/orvanta-firewall/orvanta-firewall\\.service$")
    file(REMOVE "${unit}")
  endif()
endforeach()
