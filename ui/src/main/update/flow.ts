// The update offer's check and install (filled by the update flow).

/** Asks the core for the version policy and turns the answer into an offer in the update store. */
export async function checkForUpdate(): Promise<void> {}

/** Downloads, verifies and installs the offered update, refusing while work would be lost. */
export async function installUpdate(): Promise<void> {}
