/*
 * Gives each fixed refusal its one object and its wording. The included header declares them
 * extern, which gives these const objects external linkage; without it each would be private to
 * this file and other users would fail to link.
 */
#include "scheduling/errors.h"

namespace qb {

const Error errNotCommand = Error::sentinel("not a command");
const Error ErrMaxedOut = Error::sentinel("no node has room for this container");
const Error ErrTooBig = Error::sentinel("bigger than max_container allows");
const Error ErrTooSmall = Error::sentinel("smaller than the minimum size");
const Error ErrMigrating = Error::sentinel("this container is being moved");
const Error ErrNoContainer = Error::sentinel("there's no container here yet");
const Error ErrSameNode = Error::sentinel("the container is already on that node");
const Error ErrStorageFull = Error::sentinel("not enough storage left on the drives");
const Error ErrStorageTooBig = Error::sentinel("above the storage limit");
const Error ErrMinOverMax = Error::sentinel("the guaranteed amount can't be more than the max");
// SetStorage gives this when the new maximum is under the home's present use.
const Error ErrBelowUsage = Error::sentinel("below what's already in use");
const Error ErrStorageTooSmall = Error::sentinel("too small");

}  // namespace qb
