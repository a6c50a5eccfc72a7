// Placeholder until this component is written.
int main() { return 0; }
