#include <cstdio>

int main() {
  std::puts("Trovane");
  return 0;
}
