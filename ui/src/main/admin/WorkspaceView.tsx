// The view "workspace": the active workspace for the people who manage it.
export function WorkspaceView() {
  return <section className="mk-view" data-view="workspace" />;
}
