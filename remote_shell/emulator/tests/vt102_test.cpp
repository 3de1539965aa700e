#include "remote_shell/emulator/TEmuVt102.h"
#include <gtest/gtest.h>
