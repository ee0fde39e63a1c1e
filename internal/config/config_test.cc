#include "internal/config/handler.h"
#include <gtest/gtest.h>
TEST(P, B) {}
