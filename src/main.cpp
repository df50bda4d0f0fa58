// «Сельван»: the entry point. The window shell takes over here once it lands.
#include <cstdio>

int main() {
  std::puts("Сельван");
  return 0;
}
