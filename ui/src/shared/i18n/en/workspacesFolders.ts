// The workspace picker, invitations, the folder tree and the folder dialogs (spread into "workspaces").
export default {};
