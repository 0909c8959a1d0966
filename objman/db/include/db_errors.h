// Error numbers of the storage engine: one name per number, the meaning taken
// from the number's text in the message file (messages/kelmsgs.eng). Every
// operation of the engine returns 0 or one of these; code uses the names,
// never the numbers. The error tables test checks that each number here has
// a text, and the db error-names check keeps bare numbers out of the code.
// Constants rather than an enum, so that a lambda or a conditional that
// returns one of them or a result variable stays of type int.
#pragma once

// The object manager's numbers the engine returns as well (the kernel's
// table names them too; the engine does not include the kernel).
constexpr int DB_ERR_WRONG_FORMAT = 1000;     // an argument of the wrong format
constexpr int DB_ERR_INVALID_ARGUMENT = 1002; // an argument value out of range
constexpr int DB_ERR_DATABASE_IN_USE = 1049;  // update rights cannot be taken
constexpr int DB_ERR_NOT_SUPPORTED = 1068;

// The database.
constexpr int DB_ERR_JOURNAL_ALREADY_OPEN = 3001;
constexpr int DB_ERR_FILE_NOT_OPEN = 3002;
constexpr int DB_ERR_FILE_NUMBER_HEADROOM = 3003;
constexpr int DB_ERR_FILE_NOT_MAPPED = 3004;
constexpr int DB_ERR_LOB_RECREATE = 3005; // a large object must be recreated under the write lock
constexpr int DB_ERR_LOB_RETRY = 3006;    // retry under the write lock
constexpr int DB_ERR_INVALID_USER = 3011; // an invalid database user handle
constexpr int DB_ERR_UPDATE_OUTSIDE_TRANSACTION = 3012;
constexpr int DB_ERR_JOURNAL_TIMESTAMP_MISMATCH = 3014;
constexpr int DB_ERR_ROLE_CHANGE_IN_PROGRESS = 3015;
constexpr int DB_ERR_ENTRY_EXISTS = 3016;
constexpr int DB_ERR_TRANSACTIONS_ACTIVE = 3017; // other users still have transactions
constexpr int DB_ERR_NO_MEMORY = 3018;
constexpr int DB_ERR_DIRECTORY_NOT_FOUND = 3019;
constexpr int DB_ERR_ACCESS_DENIED = 3020; // access denied or locked
constexpr int DB_ERR_SET_FILE_TIMES = 3021;
constexpr int DB_ERR_INCOMPATIBLE_HEADER = 3022;
constexpr int DB_ERR_FILE_NEEDS_RECOVERY = 3023;
constexpr int DB_ERR_TRANSACTION_STARTED = 3024;
constexpr int DB_ERR_JOURNAL_DIRECTORY_INVALID = 3025;
constexpr int DB_ERR_OTHER_USERS_SIGNED_ON = 3026;
constexpr int DB_ERR_READ_ONLY_UPDATE =
    3027; // an update of a read-only database or by a read-only user
constexpr int DB_ERR_SHARING_VIOLATION = 3028;
constexpr int DB_ERR_NOT_IN_TRANSACTION = 3029; // or the journal is not available
constexpr int DB_ERR_INVALID_FILE_FORMAT = 3030;
constexpr int DB_ERR_CONTROL_FILE_NOT_FOUND = 3031;
constexpr int DB_ERR_VERSION_ENTRY_EXISTS = 3032; // an index's version entry exists
constexpr int DB_ERR_DISK_FULL = 3033;
constexpr int DB_ERR_COMPACT_ERRORS = 3034;
constexpr int DB_ERR_VERIFY_ERRORS = 3035;
constexpr int DB_ERR_FILE_NOT_FOUND = 3036;
constexpr int DB_ERR_FILE_READ_ONLY = 3037; // an update of a read-only or write-protected file
constexpr int DB_ERR_SIZE_MISMATCH = 3039;
constexpr int DB_ERR_OPENED_WITHOUT_JOURNAL = 3040; // recovery required
constexpr int DB_ERR_CONTROL_FILE_IO = 3041;
constexpr int DB_ERR_BACKUP_DELETE = 3042;
constexpr int DB_ERR_RENAME = 3043;
constexpr int DB_ERR_BACKUP_NOT_FOUND = 3044;
constexpr int DB_ERR_INVALID_PATH = 3045; // database path, file name or directory
constexpr int DB_ERR_FILE_REORG_FAILED = 3046;
constexpr int DB_ERR_CONTROL_RECORD_REPAIRED = 3047;
constexpr int DB_ERR_EDITION_INVALID = 3048;
constexpr int DB_ERR_EDITION_OUT_OF_DATE = 3049;
constexpr int DB_ERR_REBUILD_ERRORS = 3050;
constexpr int DB_ERR_STOPPED_BY_USER = 3051;
constexpr int DB_ERR_NOT_STARTED = 3052; // a restore, or the database, not started
constexpr int DB_ERR_INVALID_FILE_NAME = 3053;
constexpr int DB_ERR_INVALID_FILE_NUMBER = 3054;
constexpr int DB_ERR_ALREADY_INITIALISED = 3055;
constexpr int DB_ERR_CLOSE_FAILED = 3056;
constexpr int DB_ERR_FILE_TIMESTAMP_MISMATCH = 3057;
constexpr int DB_ERR_REORG_NO_UPDATES = 3059; // updates not allowed during this reorganisation
constexpr int DB_ERR_END_OF_FILE = 3060;
constexpr int DB_ERR_IO = 3062;
constexpr int DB_ERR_NO_MORE_FILES = 3063;
constexpr int DB_ERR_NOT_RESIDENT = 3064; // a record not resident in the cache
constexpr int DB_ERR_INVALID_JOURNAL_RECORD = 3065;
constexpr int DB_ERR_INVALID_ROLE = 3067;
constexpr int DB_ERR_UNSUPPORTED_LEVEL = 3068; // of a journal or file
constexpr int DB_ERR_REORG_ACTIVE = 3069;
constexpr int DB_ERR_FILE_EXISTS = 3071;
constexpr int DB_ERR_OPEN_EXCLUSIVE = 3072; // open in exclusive mode by another user
constexpr int DB_ERR_JOURNAL_DISCONTINUITY = 3073;
constexpr int DB_ERR_INVALID_DIRECTORY = 3074; // not found or not valid
constexpr int DB_ERR_QUIET_POINT_TIMEOUT = 3077;
constexpr int DB_ERR_EXTENT_OUTSIDE_FILE = 3078;
constexpr int DB_ERR_ARCHIVE_MODE = 3079; // not allowed in archive or backup mode
constexpr int DB_ERR_INVALID_OPEN_MODE = 3080;
constexpr int DB_ERR_USER_BUSY = 3081; // the user already has an active operation
constexpr int DB_ERR_FILE_NAME_MISMATCH = 3082;
constexpr int DB_ERR_SYSTEM_FILE_READ_ONLY = 3083;
constexpr int DB_ERR_NO_BACKUP = 3084; // no backup in progress
constexpr int DB_ERR_JOURNAL_WRITE = 3085;
constexpr int DB_ERR_SYSTEM_DIRECTORY_NOT_FOUND = 3086;
constexpr int DB_ERR_BACKUP_RUNNING = 3091;
constexpr int DB_ERR_BACKUP_MODE_RESTORE = 3092; // the mode could not be restored after a backup
constexpr int DB_ERR_READ_ONLY_NEEDS_RECOVERY = 3094;
constexpr int DB_ERR_NO_BACKUP_DIRECTORY = 3095;
constexpr int DB_ERR_RECOVERY_OR_REORG_ACTIVE = 3096; // or journalling off
constexpr int DB_ERR_JOURNAL_NOT_CURRENT = 3097;
constexpr int DB_ERR_HEADER_CHECKSUM = 3098;
constexpr int DB_ERR_HEADER_FRAMING = 3099;
constexpr int DB_ERR_INVALID_TRANSIENT_OID = 3100;
constexpr int DB_ERR_NO_DATABASE = 3102;   // no database open
constexpr int DB_ERR_CHARACTER_SET = 3103; // an unsupported control file character set
constexpr int DB_ERR_BYTE_ORDER_MARK = 3104;
constexpr int DB_ERR_JOURNAL_ON_NETWORK = 3105;
constexpr int DB_ERR_BEYOND_END = 3106; // a read beyond the logical end of the file
constexpr int DB_ERR_RECORD_TYPE_MISMATCH = 3107;
constexpr int DB_ERR_RECORD_LENGTH_MISMATCH = 3108;
constexpr int DB_ERR_RECORD_OID_MISMATCH = 3109;
constexpr int DB_ERR_BEFORE_JOURNAL_START = 3110; // a roll-forward time before the journal
constexpr int DB_ERR_NO_RESOURCES = 3111;         // out of system resources
constexpr int DB_ERR_JOURNAL_OFFSET_TOO_LARGE = 3112;
constexpr int DB_ERR_RECOVERY_FAILED = 3113;
constexpr int DB_ERR_RECORD_CHECKSUM = 3114;
constexpr int DB_ERR_BUFFER_TOO_SMALL = 3115;
constexpr int DB_ERR_FILE_IN_REORG = 3116;       // an update of a file under reorganisation
constexpr int DB_ERR_AGENT_NOT_SUPPORTED = 3117; // a request this agent does not support
constexpr int DB_ERR_INVALID_REQUEST = 3118;
constexpr int DB_ERR_INVALID_CONTROL_FIELD = 3119;
constexpr int DB_ERR_FILE_NOT_DEFINED = 3120;
constexpr int DB_ERR_FILE_SKIPPED = 3121;
constexpr int DB_ERR_INVALID_SIZE = 3122; // initial size or growth increment
constexpr int DB_ERR_READ_DISABLED = 3123;
constexpr int DB_ERR_BACKUP_NOT_VALIDATED = 3124;
constexpr int DB_ERR_JOURNAL_MISSING = 3125;
constexpr int DB_ERR_JOURNAL_RANGE = 3126;   // the end journal is before the start journal
constexpr int DB_ERR_STATE_NOT_FOUND = 3127; // an object state entry
constexpr int DB_ERR_ALREADY_CURRENT_FORMAT = 3129;
constexpr int DB_ERR_NO_RECORD_AT_OFFSET = 3130; // neither record nor trailer
constexpr int DB_ERR_BACKUP_FORMAT = 3132;
constexpr int DB_ERR_SYSTEM_VERSION_MISMATCH = 3134;
constexpr int DB_ERR_PARTIAL_RECORD = 3135; // a torn journal record
constexpr int DB_ERR_NOT_CURRENT = 3136;    // a cached copy that is not current

// The synchronised database service.
constexpr int DB_ERR_SDS = 3200;
constexpr int DB_ERR_SDS_NOT_RUNNING = 3201;
constexpr int DB_ERR_SDS_NO_MY_NAME = 3202;
constexpr int DB_ERR_SDS_NO_PRIMARY_NAME = 3203;
constexpr int DB_ERR_SDS_NOT_CONNECTED = 3204;
constexpr int DB_ERR_SDS_INVALID_REQUEST = 3205;
constexpr int DB_ERR_SDS_WRONG_ROLE = 3206; // not allowed in the database's role
constexpr int DB_ERR_SDS_ON_PRIMARY = 3207; // not allowed on the primary
constexpr int DB_ERR_SDS_NO_SUCH_SECONDARY = 3208;
constexpr int DB_ERR_SDS_REFUSED = 3209;
constexpr int DB_ERR_SDS_CONNECTION_REFUSED = 3210;
constexpr int DB_ERR_SDS_NO_RESPONSE = 3212;
constexpr int DB_ERR_SDS_BACKUP_TERMINATED = 3213;
constexpr int DB_ERR_SDS_NOT_SECONDARY = 3214;
constexpr int DB_ERR_SDS_UNKNOWN_TRANSACTION = 3215;
constexpr int DB_ERR_SDS_TRACKER = 3216;
constexpr int DB_ERR_SDS_VERSION = 3217; // a version record of another release

// Relational population and reorganisation.
constexpr int DB_ERR_RPS_NO_AGENT = 3250; // no secondary agent for a relational request
constexpr int DB_ERR_RPS_INVALID_MODE = 3261;
constexpr int DB_ERR_REORG_CANCELLED = 3404;
constexpr int DB_ERR_REORG_FAILED = 3408;
