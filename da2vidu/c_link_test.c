/* A C program linking the register library: the exported names are plain C
   names and the header compiles as C. */
#include "da2vidu/da2vidu.hpp"

#include <stdio.h>

int main(void) {
  de2_handle handle = {"zo2v0", -1, 0};
  int val = 3;
  printHello(&handle, &val);
  if (val != 10) {
    fprintf(stderr, "printHello left val at %d\n", val);
    return 1;
  }
  handle.name = "null";
  if (check_iface(&handle) != 0 || handle.is_netdev != 0) {
    fprintf(stderr, "check_iface did not classify /dev/null\n");
    return 1;
  }
  if (openDescriptor(&handle) != 0) {
    return 1;
  }
  uint32_t word = 7;
  if (readReg(&handle, DE2_ID_ADDR, &word) != -1 || word != 7) {
    fprintf(stderr, "readReg on /dev/null did not fail cleanly\n");
    return 1;
  }
  closeDescriptor(&handle);
  return de2_device_id == 0 && de2_device_str[0] == '\0' ? 0 : 1;
}
