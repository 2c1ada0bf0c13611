#pragma once
#include "local_session/group_recovery.hpp"
