// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------
renderSwitches(); renderWatched(); renderTraps(); renderUpgrade(); renderOps();
window.vanta = { soap: soap, state: state, buildEnvelope: buildEnvelope, parseResponse: parseResponse };
startEngine();
refreshFolders();
