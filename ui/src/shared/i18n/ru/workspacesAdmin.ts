// The workspace administration view (spread into "workspaces").
export default {};
