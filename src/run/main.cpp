/*
 * Passes the command line unchanged to VelmoraMain, whose result becomes the exit status.
 */
#include "run/Velmora_main.h"

int main(int argc, char** argv) {
  return velmora::VelmoraMain(argc, argv);
}
