"use strict";
// The API client and the page's main state: views, device list and detail,
// map view, live stream, sweep playback and effects. Loaded last, after the
// three scripts whose declarations it uses.
