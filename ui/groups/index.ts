// The public face of groups/: what other areas of the page may use.
export { GroupAssignMenu } from './GroupAssignMenu';
export { GroupEditor } from './GroupEditor';
export { GroupView } from './GroupView/GroupView';
export { GroupsSection } from './GroupsSection';
