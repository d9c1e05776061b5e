#include "Decompress.h"
