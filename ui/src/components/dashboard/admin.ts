// Makers only let elevated processes change the charge limit; these words in an
// error mean the user has to restart the program as administrator.
export const ADMIN_ERROR_PATTERN = /admin|elev|denegado|denied|0x80070005/i;
