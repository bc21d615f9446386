// The overlay bar and its device menu.
export default {};
