// zentor-headless: the native side without a window.
int main() { return 0; }
