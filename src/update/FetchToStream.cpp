#include "FetchToStream.h"
