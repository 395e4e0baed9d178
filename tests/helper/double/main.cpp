// vorn-speech-double: the speech helper with the stand-in family registered, for end-to-end tests.
#include "double_family.h"
#include "helper/app.h"

int main() {
    vorn_test::DoubleFamily family;
    return vorn::helper_main();
}
