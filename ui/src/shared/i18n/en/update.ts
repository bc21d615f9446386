// The update offer and its install.
export default {};
