/*
 * Gives each setting the value it holds until something overwrites it.
 */
#include "monitor/settings.hpp"

uint16_t cap_ethertype = kDefaultEthertype;
unsigned running_time = 0;
bool verbose = false;
bool very_verbose = false;
char *offline_file = nullptr;

de2_handle de2 = {kDefaultInterface, -1, 0};
