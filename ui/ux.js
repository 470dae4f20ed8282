"use strict";
// Operator tools: right-click menus, the hover card, the fault tray,
// acknowledgements, notes, appearance, keyboard help and the desktop bridge.
// Loading this file only declares; the page start calls setupUx.
