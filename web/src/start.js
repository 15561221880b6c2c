// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------
renderSwitches(); renderWatched(); renderTraps(); renderUpgrade(); renderOps();
window.vanta = { soap: soap, say: say, state: state, findSwitch: findSwitch, buildEnvelope: buildEnvelope, parseResponse: parseResponse, live: live, client: PAGE_CLIENT };
openEvents();
startEngine();
refreshFolders();
startPlans();
