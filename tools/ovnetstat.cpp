// Prints the machine's TCP connections in the listing layout (placeholder
// until the listing is implemented).
int main() { return 0; }
