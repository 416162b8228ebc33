#include "core/startup.h"

int main() { return velmora::runMain(); }
