/*
 * Hands four wiring functions to runMain, whose result becomes the exit status.
 */
#include "core/startup.h"
#include "wiring.h"

int main() {
    return velmora::runMain(
        {velmora::registerFeatures, velmora::loadFeatures, velmora::startBackgroundLoops, velmora::pingRunningCopy});
}
