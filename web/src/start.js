// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------
renderSwitches(); renderWatched(); renderTraps(); renderUpgrade(); renderOps();
window.vanta = { soap: soap, state: state, buildEnvelope: buildEnvelope, parseResponse: parseResponse, live: live, client: PAGE_CLIENT };
openEvents();
startEngine();
refreshFolders();
startPlans();
