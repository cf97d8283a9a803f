// The program each folder's library is linked whole into (CMakeLists.txt): it
// only has to link.
int main() { return 0; }
