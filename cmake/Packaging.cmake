# The Debian package: the program folder in /opt/orvanta-firewall and, in the
# component "system", what goes elsewhere on the machine (the service's unit,
# the menu entry, the icons, the autostart entry, the documents). The system
# files are left out of a plain `cmake --install`, which lays out a program
# folder only; CPack takes both components into one package:
#
#   cpack --config BUILD/CPackConfig.cmake -B build/package   (scripts/package.sh)

set(OV_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(OV_PKG_BUILD ${PROJECT_BINARY_DIR}/packaging)
set(OV_PKG_DOC share/doc/orvanta-firewall)

# The unit, at the place systemd looks for a package's units.
install(FILES ${PROJECT_SOURCE_DIR}/data/orvanta-firewall.service
        DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${OV_PKG_DIR}/orvanta-fw.desktop
        DESTINATION /usr/share/applications COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${OV_PKG_DIR}/orvanta-fw-autostart.desktop
        DESTINATION /etc/xdg/autostart RENAME orvanta-fw.desktop COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/data/art/start.svg
        DESTINATION /usr/share/icons/hicolor/scalable/apps RENAME orvanta-fw.svg
        COMPONENT system EXCLUDE_FROM_ALL)
# The folder of the site's rules, empty: configuration management puts its
# *.conf files there.
install(DIRECTORY DESTINATION /etc/orvanta-firewall/rules.d COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${OV_PKG_DIR}/copyright DESTINATION /usr/${OV_PKG_DOC} COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${OV_PKG_DIR}/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME orvanta-firewall
        COMPONENT system EXCLUDE_FROM_ALL)

# The changelog, compressed as Debian wants it (no name, no time stamp).
configure_file(${OV_PKG_DIR}/changelog.in ${OV_PKG_BUILD}/changelog @ONLY)
set(OV_PKG_GENERATED ${OV_PKG_BUILD}/changelog.gz)
add_custom_command(OUTPUT ${OV_PKG_BUILD}/changelog.gz
                   COMMAND gzip -9nc changelog > changelog.gz
                   DEPENDS ${OV_PKG_BUILD}/changelog
                   WORKING_DIRECTORY ${OV_PKG_BUILD} VERBATIM)
install(FILES ${OV_PKG_BUILD}/changelog.gz DESTINATION /usr/${OV_PKG_DOC}
        COMPONENT system EXCLUDE_FROM_ALL)

# A 48x48 picture of the icon for menus that take no SVG, where the build
# machine can draw one.
find_program(OV_RSVG_CONVERT rsvg-convert)
if(OV_RSVG_CONVERT)
  add_custom_command(OUTPUT ${OV_PKG_BUILD}/orvanta-fw.png
                     COMMAND ${OV_RSVG_CONVERT} -w 48 -h 48 -o ${OV_PKG_BUILD}/orvanta-fw.png
                             ${PROJECT_SOURCE_DIR}/data/art/start.svg
                     DEPENDS ${PROJECT_SOURCE_DIR}/data/art/start.svg VERBATIM)
  list(APPEND OV_PKG_GENERATED ${OV_PKG_BUILD}/orvanta-fw.png)
  install(FILES ${OV_PKG_BUILD}/orvanta-fw.png DESTINATION /usr/share/icons/hicolor/48x48/apps
          COMPONENT system EXCLUDE_FROM_ALL)
endif()
# The command-line tool: its manual page, and a link in the commands' folder
# to the program in the program folder.
add_custom_command(OUTPUT ${OV_PKG_BUILD}/ovfwctl.1.gz
                   COMMAND gzip -9nc ${OV_PKG_DIR}/ovfwctl.1 > ${OV_PKG_BUILD}/ovfwctl.1.gz
                   DEPENDS ${OV_PKG_DIR}/ovfwctl.1 VERBATIM)
add_custom_command(OUTPUT ${OV_PKG_BUILD}/bin/ovfwctl
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${OV_PKG_BUILD}/bin
                   COMMAND ${CMAKE_COMMAND} -E create_symlink /opt/orvanta-firewall/ovfwctl
                           ${OV_PKG_BUILD}/bin/ovfwctl
                   VERBATIM)
list(APPEND OV_PKG_GENERATED ${OV_PKG_BUILD}/ovfwctl.1.gz ${OV_PKG_BUILD}/bin/ovfwctl)
install(FILES ${OV_PKG_BUILD}/ovfwctl.1.gz DESTINATION /usr/share/man/man1
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${OV_PKG_BUILD}/bin/ovfwctl DESTINATION /usr/bin COMPONENT system EXCLUDE_FROM_ALL)
add_custom_target(ov_package_files ALL DEPENDS ${OV_PKG_GENERATED})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta-firewall)
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvanta <firewall@orvanta.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/orvanta-firewall)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/build/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The program folder and the system files in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified system)
# The program folder's own copy of the unit is for a folder laid out by hand;
# the package's unit is the one in /lib/systemd/system.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackagingStage.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvanta <firewall@orvanta.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.orvanta.example/firewall.php)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The service installs its kernel rules with nft, or with iptables (the
# xtables queue target) where the kernel lacks the nftables queue.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, iptables, nftables")
# The first line is the synopsis; CPack indents the rest and marks the
# empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "per-application personal firewall for the desktop
Orvanta Firewall watches the kernel's TCP table, attributes every connection
to the program that owns it and enforces that program's rule: it cuts the
connection, freezes the program while a window asks the user, kills it, or
leaves it alone.

The service ovfwd runs as root from /opt/orvanta-firewall; the windows
(OV_FW, with a tray icon) run as the desktop user. Members of the group
orvanta may change the rules.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${OV_PKG_DIR}/postinst ${OV_PKG_DIR}/prerm ${OV_PKG_DIR}/postrm ${OV_PKG_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
cpack_add_component(system DISPLAY_NAME "System files")
