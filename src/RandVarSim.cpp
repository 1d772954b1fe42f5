#include "RandVarSim.h"
