"use strict";
// Signing in, the own account, and administration of accounts, API tokens,
// device accounts, the audit log and the server. The server enforces every
// rule; the page only hides what a role cannot do. Loading this file only
// declares.
