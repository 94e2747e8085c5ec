#pragma once
// The transport's core types used by the crypto provider.

#include "rilk/core/time_tricks.hpp"
#include "rilk/crypto/error.hpp"
