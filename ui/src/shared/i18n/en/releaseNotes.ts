// The release notes view.
export default {};
