#include "ExtractorThread.h"
