// The settings view and the feedback dialog.
export default {};
