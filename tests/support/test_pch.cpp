// The program that compiles the test programs' shared headers (tests/CMakeLists.txt); it does nothing itself.
int main() { return 0; }
