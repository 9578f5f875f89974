// Two threads update one plain counter without synchronisation: a data race that
// ThreadSanitizer must report. The program itself always exits 0.
#include <cstdio>
#include <thread>

namespace {

int counter = 0;

void bump() {
  for (int i = 0; i < 1000; ++i) ++counter;
}

}  // namespace

int main() {
  std::thread other(bump);
  bump();
  other.join();
  std::printf("counter %d\n", counter);
  return 0;
}
