// vorn-speech: the speech helper process.
#include "helper/app.h"

int main() { return vorn::helper_main(); }
