// Program entry. Start-up, service commands and the server come in with the HTTP core.
#include <iostream>

int main() {
  std::cout << "dravo 2.6.1\n";
  return 0;
}
