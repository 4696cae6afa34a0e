// The system's fixed error values; callers compare with is(err, ErrX), never by text.
#pragma once

#include "platform/error.h"

namespace qb {

extern const Error errNotCommand;       // "not a command"
extern const Error ErrMaxedOut;         // "no node has room for this container"
extern const Error ErrTooBig;           // "bigger than max_container allows"
extern const Error ErrTooSmall;         // "smaller than the minimum size"
extern const Error ErrMigrating;        // "this container is being moved"
extern const Error ErrNoContainer;      // "there's no container here yet"
extern const Error ErrSameNode;         // "the container is already on that node"
extern const Error ErrStorageFull;      // "not enough storage left on the drives"
extern const Error ErrStorageTooBig;    // "above the storage limit"
extern const Error ErrMinOverMax;       // "the guaranteed amount can't be more than the max"
extern const Error ErrBelowUsage;       // "below what's already in use"
extern const Error ErrStorageTooSmall;  // "too small"

}  // namespace qb
