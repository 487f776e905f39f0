#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
