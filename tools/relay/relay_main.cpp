// Placeholder until the development relay lands.
int main() { return 1; }
