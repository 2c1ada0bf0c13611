#pragma once
#include "local_session/protocol.hpp"
