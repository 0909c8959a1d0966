// Error numbers the proxy library answers of its own (the object manager's
// are in kom_errors.h). Each has a text in the message file.
#pragma once

enum : int {
    // No schema up to the root has an application of the name.
    KOM_ERR_APPLICATION_NOT_FOUND = 1214,
    // No translatable-string number is free within the search.
    KOM_ERR_NO_FREE_NUMBER = 1110,
    // The schema has no primary locale.
    KOM_ERR_NO_PRIMARY_LOCALE = 6330,
    // The error code of the exception raiseAssertException raises.
    KOM_ERR_INTERNAL_CHECK_FAILED = 1415,
};
