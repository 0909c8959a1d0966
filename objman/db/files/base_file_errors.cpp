#include "db_errors.h"
#include "file_services.h"
#include "files/base_file.h"

namespace zev {

int BaseFile::mapIOError(int error) {
    switch (error) {
    case KOS_FE_SET_TIMES:
        return DB_ERR_SET_FILE_TIMES;
    case KOS_FE_ACCESS_DENIED:
        return DB_ERR_ACCESS_DENIED;
    case KOS_FE_NOT_FOUND:
        return DB_ERR_FILE_NOT_FOUND;
    case KOS_FE_EXISTS:
        return DB_ERR_FILE_EXISTS;
    case KOS_FE_EOF:
        return DB_ERR_END_OF_FILE;
    case KOS_FE_NO_DIRECTORY:
        return DB_ERR_INVALID_DIRECTORY;
    case KOS_FE_BAD_PATH:
        return DB_ERR_INVALID_PATH;
    case KOS_FE_INVALID_NAME:
        return DB_ERR_INVALID_FILE_NAME;
    case KOS_FE_SHARING:
        return DB_ERR_SHARING_VIOLATION;
    case KOS_FE_DISK_FULL:
        return DB_ERR_DISK_FULL;
    case KOS_FE_CLOSE:
        return DB_ERR_CLOSE_FAILED;
    case KOS_FE_IO:
        return DB_ERR_IO;
    case KOS_FE_NO_RESOURCES:
    case KOS_FE_NONPAGED:
    case KOS_FE_PAGED:
    case KOS_FE_QUOTA:
    case KOS_FE_COMMIT_LIMIT:
        return DB_ERR_NO_RESOURCES;
    default:
        return error;
    }
}

} // namespace zev
