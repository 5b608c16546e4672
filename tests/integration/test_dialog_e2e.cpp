// Placeholder until this module's tests land.
#include <gtest/gtest.h>
