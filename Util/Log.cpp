// The diagnostics log (written in the log's own change).
#include "Util/Log.h"
