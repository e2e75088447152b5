#include "linux/LinuxMetrics.h"
#include <gtest/gtest.h>
