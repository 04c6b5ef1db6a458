#include <cstdio>

int main() {
  std::puts("vntl-offline-downloader");
  return 0;
}
