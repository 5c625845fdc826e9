#pragma once
// The interpreter-lock helpers, shared with the base package.
#include <kestrava/bindings/InterpreterLock.h>
