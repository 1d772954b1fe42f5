#include "Velmora_Funcs.h"
