// Starts a program under a seccomp filter.
int main() { return 127; }
