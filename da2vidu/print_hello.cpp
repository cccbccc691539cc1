// printHello: lets a caller try its binding to the library.
#include "da2vidu/da2vidu.hpp"

#include <stdio.h>

void printHello(de2_handle *handle, int *val) {
  printf("Hello world. Name=%s val=%d\n", handle->name, *val);
  *val = 10;
}
