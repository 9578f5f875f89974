/* A C-only application of the network half: it only has to link and start. */
#include <holvirac/update_fetch.h>
#include <stdio.h>

int main(void) {
  hvu_transport transport = hvu_curl_transport();
  if (transport.get == NULL) return 1;
  puts("ok C-only application of the network half");
  return 0;
}
